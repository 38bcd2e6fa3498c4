/*
 * Scans the arguments from left to right for an option that is answered by printed text alone, and
 * holds the usage text that one of those answers returns.
 */
#include "main/command_line.h"

#include "main/page_url.h"

namespace vantrel {
namespace {

// Adjacent literals join into one string, so a line without its own \n would run into the next.
// The text is only printed: nothing here reads the variables it lists.
constexpr const char* usage =
    "Usage: vantrel [--help] [--version]\n"
    "Shows the Vantrel web application in its own window.\n"
    "\n"
    "Environment:\n"
    "  DODERE_DIRA_VIV                      the page URL, instead of the built-in one\n"
    "  ZIVAZA_RERED                         not empty: the page's developer tools are available\n"
    "  VANTREL_SIMULATED_BLUETOOTH          not empty: simulated gimbals instead of BlueZ\n"
    "                                       (\"no-adapter\": a computer without Bluetooth)\n"
    "  VANTREL_SIMULATED_BLUETOOTH_CONTROL  a FIFO that drives the simulated radio\n"
    "  VANTREL_BLUETOOTH_AUTOMATION         a socket path: a radio scripted through it (see docs/automation.md)\n"
    "  VANTREL_SIMULATED_CAMERA             not empty: a simulated camera instead of the computer's\n"
    "  NDI_RUNTIME_DIR_V6                   folder of the NDI runtime (libndi.so.6), tried first\n"
    "  NDI_RUNTIME_DIR_V5                   folder of an NDI 5 runtime (libndi.so.5)\n"
    "  VANTREL_RENDERING                    gpu: the web engine's default (compositing through OpenGL);\n"
    "                                       cpu: drawn on the processor, compositing off; unset: chosen\n"
    "                                       for this computer (off without a usable GPU)\n"
    "  WEBKIT_DISABLE_COMPOSITING_MODE      set (and not 0): compositing off, whatever the above says\n"
    "  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS  not empty: the page runs without its sandbox\n"
    "\n"
    "Files: $XDG_DATA_HOME/Vantrel/ (log.txt, log.old.txt, window.json, WebKit/).\n";

}  // namespace

std::optional<std::string> commandLineAnswer(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // The option takes the next argument with it. For "--after-update" "--version", i goes
        // from 0 to 1 here and to 2 in the loop, so the version is not answered. As the last
        // argument it leaves i past the end, which the i < size() test still stops.
        if (a == "--after-update") {
            ++i;  // its process id
        } else if (a == "--version") {
            return "Vantrel " + std::string(appVersion) + "\n";
        } else if (a == "--help" || a == "-h") {
            return std::string(usage);
        }
    }
    // An empty list ends here too, as does one with nothing but unknown arguments.
    return std::nullopt;
}

}  // namespace vantrel
