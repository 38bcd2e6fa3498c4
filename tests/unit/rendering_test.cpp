/*
 * Checks how the program decides between drawing on the GPU and on the processor. probeRendering
 * collects the render nodes and their drivers below a given root, chooseRendering turns such
 * inputs into a mode with a reason, and renderingLogLine puts both into one line. The choice is
 * tested on inputs written by hand, so it depends neither on the machine nor on its environment;
 * the probe is tested on a small directory tree built for it.
 */
#include "main/rendering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel {
namespace {

// The inputs hold the environment settings first and the render nodes second; the reason is the
// exact text expected.
struct renderingCase {
    const char* name;
    renderingInputs in;
    renderingMode mode;
    const char* reason;
};

using node = renderingInputs::renderNode;
// A usable GPU for the cases about settings, so that a result of processor can only come from the
// setting.
const std::map<std::string, node> gpuNode = {{"renderD128", {"i915"}}};

TEST(Rendering, ChoosesFromRenderNodesDriversAndSettings) {
    using enum renderingMode;
    // The cases fix an order of precedence: WEBKIT_DISABLE_COMPOSITING_MODE beats
    // VANTREL_RENDERING, which beats the software driver settings, which beat the render nodes. A
    // node counts only if its driver is not a virtual one and this user may open it; the nodes
    // passed over are listed in the reason. Settings that are empty or 0 leave the choice to the
    // nodes.
    const renderingCase cases[] = {
        {"no render node", {{}, {}}, processor, "no GPU render node"},
        {"a GPU's render node", {{}, gpuNode}, gpu, "render node renderD128, driver i915"},
        {"a driver that cannot be read counts as a GPU", {{}, {{"renderD128", {""}}}}, gpu, "render node renderD128"},
        {"only a virtual node",
         {{}, {{"renderD128", {"vgem"}}}},
         processor,
         "no GPU render node; renderD128 is vgem's, without a 3D engine"},
        {"a virtual node beside a GPU", {{}, {{"renderD128", {"vkms"}}, {"renderD129", {"amdgpu"}}}}, gpu,
         "render node renderD129, driver amdgpu"},
        {"a GPU's node this user may not open",
         {{}, {{"renderD128", {"vgem"}}, {"renderD129", {"i915", false}}}},
         processor,
         "no GPU render node; renderD128 is vgem's, without a 3D engine; this user may not open renderD129"},
        {"LIBGL_ALWAYS_SOFTWARE=1", {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, gpuNode}, processor,
         "LIBGL_ALWAYS_SOFTWARE is set"},
        {"LIBGL_ALWAYS_SOFTWARE=true", {{{"LIBGL_ALWAYS_SOFTWARE", "true"}}, gpuNode}, processor,
         "LIBGL_ALWAYS_SOFTWARE is set"},
        {"LIBGL_ALWAYS_SOFTWARE=0 keeps the GPU", {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, gpuNode}, gpu,
         "render node renderD128, driver i915"},
        {"LIBGL_ALWAYS_SOFTWARE empty keeps the GPU", {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, gpuNode}, gpu,
         "render node renderD128, driver i915"},
        {"GALLIUM_DRIVER=llvmpipe", {{{"GALLIUM_DRIVER", "llvmpipe"}}, gpuNode}, processor,
         "GALLIUM_DRIVER names the software renderer llvmpipe"},
        {"GALLIUM_DRIVER=softpipe", {{{"GALLIUM_DRIVER", "softpipe"}}, gpuNode}, processor,
         "GALLIUM_DRIVER names the software renderer softpipe"},
        {"GALLIUM_DRIVER naming hardware", {{{"GALLIUM_DRIVER", "radeonsi"}}, gpuNode}, gpu,
         "render node renderD128, driver i915"},
        {"MESA_LOADER_DRIVER_OVERRIDE=swrast", {{{"MESA_LOADER_DRIVER_OVERRIDE", "swrast"}}, gpuNode}, processor,
         "MESA_LOADER_DRIVER_OVERRIDE names the software renderer swrast"},
        {"SwiftShader as the EGL vendor",
         {{{"__EGL_VENDOR_LIBRARY_FILENAMES", "/opt/x/vk_swiftshader_icd.json"}}, gpuNode},
         processor,
         "__EGL_VENDOR_LIBRARY_FILENAMES names SwiftShader, a software renderer"},
        {"VANTREL_RENDERING=gpu without a GPU", {{{"VANTREL_RENDERING", "gpu"}}, {}}, gpu, "VANTREL_RENDERING=gpu"},
        {"VANTREL_RENDERING=gpu over a software driver",
         {{{"VANTREL_RENDERING", "GPU"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, {}},
         gpu,
         "VANTREL_RENDERING=gpu"},
        {"VANTREL_RENDERING=cpu with a GPU", {{{"VANTREL_RENDERING", "cpu"}}, gpuNode}, processor,
         "VANTREL_RENDERING=cpu"},
        {"VANTREL_RENDERING empty: chosen for the machine", {{{"VANTREL_RENDERING", ""}}, gpuNode}, gpu,
         "render node renderD128, driver i915"},
        {"an unknown VANTREL_RENDERING is ignored and said so", {{{"VANTREL_RENDERING", "fast"}}, {}}, processor,
         "no GPU render node; VANTREL_RENDERING=fast is neither gpu nor cpu, so ignored"},
        {"WebKit's own switch wins over VANTREL_RENDERING=gpu",
         {{{"VANTREL_RENDERING", "gpu"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, gpuNode},
         processor,
         "WEBKIT_DISABLE_COMPOSITING_MODE is set"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE=0 is WebKit's no", {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, gpuNode},
         gpu, "render node renderD128, driver i915"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const renderingChoice choice = chooseRendering(c.in);
        EXPECT_EQ(choice.mode, c.mode);
        // Compared in full, since this text is what the log line shows in its brackets.
        EXPECT_EQ(choice.reason, c.reason);
    }
}

TEST(Rendering, LogLineSaysModeAndReason) {
    EXPECT_EQ(renderingLogLine({renderingMode::processor, "no GPU render node"}),
              "rendering: on the processor, compositing off (no GPU render node)");
    EXPECT_EQ(renderingLogLine({renderingMode::gpu, "VANTREL_RENDERING=gpu"}),
              "rendering: on the GPU, WebKitGTK's default (VANTREL_RENDERING=gpu)");
}

// A small tree shaped like /dev and /sys: render nodes, a card (not a render
// node), and driver links as the kernel makes them.
TEST(Rendering, ProbeReadsRenderNodesAndTheirDrivers) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's tree; a
    // tree left behind under the same id is removed next.
    const fs::path root = fs::temp_directory_path() / ("rendering-probe-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "dev/dri");
    // Empty ordinary files are enough, as the nodes are found by name. The card0 entry must not
    // turn up in the result.
    for (const char* name : {"card0", "renderD128", "renderD129"}) std::ofstream(root / "dev/dri" / name);
    fs::create_directories(root / "sys/class/drm/renderD128/device");
    // The link's target is not created, so the driver's name has to come from the last part of the
    // link itself, "vgem", and not from following it.
    fs::create_symlink("../../../../bus/platform/drivers/vgem", root / "sys/class/drm/renderD128/device/driver");

    const renderingInputs in = probeRendering(root.string());
    // renderD129 has no driver link and gets an empty name, which chooseRendering counts as a GPU.
    EXPECT_EQ(in.renderNodes, (std::map<std::string, node>{{"renderD128", {"vgem"}}, {"renderD129", {""}}}));

    // The sys tree stays, which shows that a node is listed only if it stands in dev/dri. Neither
    // a missing directory nor a missing root is an error.
    fs::remove_all(root / "dev");
    EXPECT_TRUE(probeRendering(root.string()).renderNodes.empty());
    EXPECT_TRUE(probeRendering((root / "absent").string()).renderNodes.empty());
    fs::remove_all(root);
}

}  // namespace
}  // namespace vantrel
