#include "main/app.h"

int main() {
    return vantrel::runApp();
}
