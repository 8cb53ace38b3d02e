#pragma once
// Outside content in a guarded page moves the page's main frame only when a person acts in it.
#include <webkit2/webkit-web-extension.h>

#include <string>

namespace vt::fast {

// Run in the guard's world of each new document of a page, before the document's own scripts.
// In a document of the site (`origin`), every iframe whose next document is not the site's gets
// a sandbox that lets it do all it could, but move the top only with a person's action; WebKit
// takes an iframe's sandbox when its next document is made, so the site's own frames (the site's
// pages, about:blank, srcdoc) stay as they are. `fenced` is a function of that world that tells
// whether the page is to be guarded so (true until the shell has answered).
void fence_outside_frames(JSCContext* guard, const std::string& origin, JSCValue* fenced);

// Run for each new document of a frame of the page but the main frame, before the document's own
// scripts (`guard` is the guard's world, `main` the page's main frame). A document that is not the
// site's, in a frame of a document of the site that the fence above did not see on its way, is
// stopped before it runs anything. In an iframe (one that never had an address of its own, sent
// elsewhere by script or by a form; one inside a shadow root) its frame is fenced, and its address
// loads again under the fence. In an <object>, <embed> or <frame>, which take no sandbox, one that
// may run scripts of its own is refused: an empty page takes its place, and the site's console
// says why.
void fence_escaped_frame(WebKitFrame* frame, WebKitFrame* main, WebKitScriptWorld* guard, const std::string& origin);

// Run in the page's own world of each new document of every page, before the document's own
// scripts. In a document that is not the site's (`origin`), a window of another tree (the window
// that opened this one, as a site's sign-in pop-up has; one that sent it a message; one found by
// its name) is a stand-in: messages, closed, focus, blur and close go as before, but a move of that
// window, and a link, form or window.open into a name not of this window's own tree, goes only
// with a person's action in the document.
void hold_other_windows(JSCContext* page, const std::string& origin);

// Run in the page's own world of each new document of a page, before the document's own scripts.
// In a frame whose document is not the site's, a step through history (back, forward, go), which
// WebKit takes for the whole page and so may move the main frame, goes only with a person's action
// in that frame, as a move of the top does. The sandbox does not cover history, so the frame's
// own History methods are replaced, in every document of outside origin, before anything of the
// page can keep the real ones. `fenced` is a function of that world, as above.
void hold_outside_history(JSCContext* page, const std::string& origin, JSCValue* fenced);

}  // namespace vt::fast
