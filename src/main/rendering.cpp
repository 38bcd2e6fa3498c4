/*
 * Decides between GPU and processor drawing in two steps: probeRendering gathers environment
 * variables and render nodes into one value, and chooseRendering decides from that value alone,
 * without touching the system. The first rule that applies wins: WebKit's own switch, then
 * VANTREL_RENDERING, then the variables that select a software renderer, then the render nodes.
 * The choice carries its reason in words, which renderingLogLine puts in the log.
 */
#include "main/rendering.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace vantrel {
namespace {

// Kernel drivers whose render nodes have no 3D engine behind them: virtual
// devices for tests and buffer sharing, and display-only adapters (USB docks,
// firmware frame buffers, emulated and server management cards).
constexpr std::array<std::string_view, 15> driversWithout3D = {
    "vgem", "vkms", "evdi", "udl", "simpledrm", "ofdrm", "bochs-drm", "bochs", "cirrus",
    "cirrus-qemu", "qxl", "hyperv_drm", "mgag200", "ast", "gm12u320",
};

// Mesa's names for its renderers that run on the processor.
constexpr std::array<std::string_view, 5> softwareDrivers = {"llvmpipe", "softpipe", "swrast", "kms_swrast",
                                                             "lavapipe"};

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes above 0x7F are where char is signed.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Null means unset, which callers can tell from set but empty. The pointer leads into the inputs'
// own map, so it must not outlive them.
const std::string* variable(const renderingInputs& in, const std::string& name) {
    auto found = in.environment.find(name);
    return found == in.environment.end() ? nullptr : &found->second;
}

// Mesa's reading of a yes/no variable: these mean no, anything else set means yes.
bool saysYes(const std::string& value) {
    const std::string v = lower(value);
    return !(v.empty() || v == "0" || v == "false" || v == "no" || v == "n" || v == "off");
}

bool isSoftwareDriver(const std::string& name) {
    return std::ranges::find(softwareDrivers, lower(name)) != softwareDrivers.end();
}

// Why the graphics stack draws on the processor, or nothing when it may have a GPU.
std::optional<std::string> softwareReason(const renderingInputs& in) {
    // The variables are looked at before the nodes because they force software drawing even where
    // a working GPU is present.
    if (const auto* v = variable(in, "LIBGL_ALWAYS_SOFTWARE"); v && saysYes(*v))
        return "LIBGL_ALWAYS_SOFTWARE is set";
    for (const char* name : {"GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE"})
        if (const auto* v = variable(in, name); v && isSoftwareDriver(*v))
            return std::string(name) + " names the software renderer " + *v;
    if (const auto* v = variable(in, "__EGL_VENDOR_LIBRARY_FILENAMES");
        v && lower(*v).find("swiftshader") != std::string::npos)
        return "__EGL_VENDOR_LIBRARY_FILENAMES names SwiftShader, a software renderer";

    if (in.renderNodes.empty()) return "no GPU render node";
    std::string without3D, closed;
    for (const auto& [node, n] : in.renderNodes) {
        if (!n.openable) {
            closed += (closed.empty() ? "" : ", ") + node;
        } else if (std::ranges::find(driversWithout3D, n.driver) == driversWithout3D.end()) {
            // One node that opens and has no listed driver is enough, and the texts gathered so
            // far are discarded. A driver that could not be read is "", which is not listed, so
            // such a node counts as a GPU.
            return std::nullopt;
        } else {
            without3D += (without3D.empty() ? "" : ", ") + node + " is " + n.driver + "'s, without a 3D engine";
        }
    }
    // With renderD128 on vgem and renderD129 closed to this user, the result is "no GPU render
    // node; renderD128 is vgem's, without a 3D engine; this user may not open renderD129".
    std::string why = "no GPU render node";
    if (!without3D.empty()) why += "; " + without3D;
    if (!closed.empty()) why += "; this user may not open " + closed;
    return why;
}

// Uses the same test as softwareReason and names the first node that passes, in the map's name
// order. Change both tests together, or the log may fall back to the bare "a GPU".
std::string gpuReason(const renderingInputs& in) {
    for (const auto& [node, n] : in.renderNodes)
        if (n.openable && std::ranges::find(driversWithout3D, n.driver) == driversWithout3D.end())
            return "render node " + node + (n.driver.empty() ? "" : ", driver " + n.driver);
    return "a GPU";
}

}  // namespace

// probeRendering copies just these names, so a variable newly read by the code above must be added
// here too, or it will look unset.
const std::vector<std::string> renderingVariables = {
    "VANTREL_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE",
    "GALLIUM_DRIVER",    "MESA_LOADER_DRIVER_OVERRIDE",     "__EGL_VENDOR_LIBRARY_FILENAMES",
};

// WebKit's switch counts as on for any value but exactly "0", even an empty one, unlike the
// variables that go through saysYes.
renderingChoice chooseRendering(const renderingInputs& in) {
    // WebKit reads its own switch whatever the view's settings say, so it wins.
    if (const auto* v = variable(in, "WEBKIT_DISABLE_COMPOSITING_MODE"); v && *v != "0")
        return {renderingMode::processor, "WEBKIT_DISABLE_COMPOSITING_MODE is set"};

    std::string note;
    if (const auto* v = variable(in, "VANTREL_RENDERING"); v && !v->empty()) {
        const std::string setting = lower(*v);
        if (setting == "gpu") return {renderingMode::gpu, "VANTREL_RENDERING=gpu"};
        if (setting == "cpu") return {renderingMode::processor, "VANTREL_RENDERING=cpu"};
        // An unknown setting does not stop the choice. The note is appended to whichever reason
        // follows, so the log shows that the setting had no effect.
        note = "; VANTREL_RENDERING=" + *v + " is neither gpu nor cpu, so ignored";
    }
    if (auto why = softwareReason(in)) return {renderingMode::processor, *why + note};
    return {renderingMode::gpu, gpuReason(in) + note};
}

std::string renderingLogLine(const renderingChoice& choice) {
    return std::string("rendering: ") +
           (choice.mode == renderingMode::processor ? "on the processor, compositing off ("
                                                    : "on the GPU, WebKitGTK's default (") +
           choice.reason + ")";
}

renderingInputs probeRendering(const std::string& root) {
    namespace fs = std::filesystem;
    renderingInputs in;
    for (const auto& name : renderingVariables)
        if (const char* value = std::getenv(name.c_str())) in.environment[name] = value;

    const fs::path base(root);
    std::error_code ec;
    // The overloads with an error code keep this from throwing: without a dev/dri folder the loop
    // does not run, and a failed increment ends it with the nodes found so far.
    for (fs::directory_iterator it(base / "dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string node = it->path().filename().string();
        if (!node.starts_with("renderD")) continue;
        // Kept apart from ec, since an unreadable driver link stored there would end the whole
        // loop.
        std::error_code linkError;
        const fs::path driver = fs::read_symlink(base / "sys/class/drm" / node / "device/driver", linkError);
        // The driver's name is the last part of the link's target, so a target ending in
        // drivers/amdgpu gives "amdgpu". access tests the permissions without opening the device,
        // and both reading and writing must be allowed.
        in.renderNodes[node] = {linkError ? "" : driver.filename().string(),
                                access(it->path().c_str(), R_OK | W_OK) == 0};
    }
    return in;
}

}  // namespace vantrel
