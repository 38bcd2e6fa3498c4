// Vantrel page script.
//
// Added by the application to every document of the page URL's origin before
// the document's own scripts run. In the top-level document it gives the page a Web Bluetooth
// surface (navigator.bluetooth), the application object (window.vuvozaVez),
// the receiving end of the application's messages (window.__dizodi) and the
// few changes that make the website behave like an application window.
//
// The build joins the files of this folder, in the order parts.txt gives,
// into one function that runs once; they share its scope. This first part
// decides whether the rest runs at all.
//
// The application replaces the placeholder in the INFO line below with a JSON
// object such as {"platform":"linux","version":"1.8"} before injecting the
// text; nothing else in the script depends on how it is loaded.

// Frames and a second injection do nothing at all: no globals, no messages.
if (window.vuvozaVez !== undefined || window.top !== window) return;

const INFO = __ROZODI_ZUVA__;
const platform = String(INFO && INFO.platform);
const version = String(INFO && INFO.version);
