// Loads the NDI runtime as the application does and prints the outcome: the
// first line "ok" or "failed", the second the version or the failure text.
#include <cstdio>

#include "ndi/loader.h"

int main() {
    auto lib = vantrel::ndi::loadNDI();
    if (lib)
        std::printf("ok\n%s\n%s\n", lib->version.c_str(), lib->ptzZoom ? "ptz" : "no ptz");
    else
        std::printf("failed\n%s\n", lib.error().text.c_str());
    return 0;
}
