/*
 * Stands between the application and a web view engine. The host owns the options and the engine;
 * attach hands the engine the window and the options and marks the host ready, and the other calls
 * pass through only while ready() holds. A call made before that is dropped, except that
 * getSettings gives null and executeScript still runs its callback.
 */
#include "webview/webview.h"

#include <utility>

namespace vantrel::webview {

WebViewHost::WebViewHost(options opts, std::unique_ptr<engine> e)
    : options_(std::move(opts)), engine_(std::move(e)) {}

bool WebViewHost::attach(void* window) {
    if (ready_) return true;
    auto attached = engine_->attach(window, options_);
    // A failed attach leaves ready_ false, so attach may be called again.
    if (!attached) {
        if (options_.onError) options_.onError(attached.error());
        return false;
    }
    ready_ = true;
    return true;
}

void WebViewHost::resize() {
    if (ready()) engine_->resize();
}

void WebViewHost::setDefaultBackgroundColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (ready()) engine_->setDefaultBackgroundColor(r, g, b, a);
}

settings* WebViewHost::getSettings() {
    return ready() ? engine_->getSettings() : nullptr;
}

void WebViewHost::addScriptToExecuteOnDocumentCreated(const std::string& script) {
    if (ready()) engine_->addScriptToExecuteOnDocumentCreated(script);
}

void WebViewHost::moveFocus() {
    if (ready()) engine_->moveFocus();
}

void WebViewHost::navigate(const std::string& address) {
    if (ready()) engine_->navigate(address);
}

void WebViewHost::navigateToString(const std::string& html) {
    if (ready()) engine_->navigateToString(html);
}

void WebViewHost::executeScript(const std::string& script, std::function<void()> ran) {
    if (ready()) engine_->executeScript(script, std::move(ran));
    else if (ran) ran();
}

void WebViewHost::notifyParentWindowPositionChanged() {
    if (ready()) engine_->notifyParentWindowPositionChanged();
}

}  // namespace vantrel::webview
