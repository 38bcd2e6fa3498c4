#pragma once
// How the web engine draws: with WebKitGTK's default (compositing on the GPU
// through OpenGL) or on the processor with compositing off. Without a usable GPU,
// the default composites through Mesa's software renderer, which costs several
// times what drawing without compositing does. The choice is made from files and
// the environment only: no graphics context is made to find out.
#include <map>
#include <string>
#include <vector>

namespace vantrel {

enum class renderingMode { gpu, processor };

// What the choice is made from, as read from this computer.
struct renderingInputs {
    // The environment variables the choice reads, by name; absent when unset.
    std::map<std::string, std::string> environment;
    // Each render node (/dev/dri/renderD*) by name.
    struct renderNode {
        std::string driver;  // the kernel driver's name, "" when it cannot be read
        bool openable = true;  // this user may open it for reading and writing
        bool operator==(const renderNode&) const = default;
    };
    std::map<std::string, renderNode> renderNodes;
};

struct renderingChoice {
    renderingMode mode = renderingMode::gpu;
    // Why, for the log: "no GPU render node", "VANTREL_RENDERING=cpu", …
    std::string reason;
};

// The environment variables chooseRendering reads.
extern const std::vector<std::string> renderingVariables;

renderingChoice chooseRendering(const renderingInputs& in);

// "rendering: on the processor, compositing off (no GPU render node)" and the like.
std::string renderingLogLine(const renderingChoice& choice);

// Reads the render nodes under root/dev/dri and their drivers under
// root/sys/class/drm, and the variables from the process's environment.
renderingInputs probeRendering(const std::string& root = "/");

}  // namespace vantrel
