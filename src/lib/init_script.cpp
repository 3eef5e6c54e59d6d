/*
 * Builds the initialization script for the main window's pages. It sets the version and platform
 * globals and the app URL, marks the root element with data-desktop, makes navigator.webdriver
 * read as undefined, and appends a style block that restyles the shell for the transparent desktop
 * window.
 */
#include "lib/init_script.hpp"

namespace kelvara {

// Adds the style once per document, keyed on the id kvr-glass: at once if the head exists,
// otherwise on DOMContentLoaded. Its rules apply only under html[data-desktop], which the script's
// first part sets.
const std::string_view GLASS_STYLE_SCRIPT =
    "\n"
    ";(function(){\n"
    "  var s=document.createElement('style');\n"
    "  s.id='kvr-glass';\n"
    "  s.textContent='\\\n"
    "html[data-desktop]{--kv-titlebar:34px}\\\n"
    "html[data-desktop] body{background:transparent!important;padding-top:var(--kv-titlebar)}\\\n"
    "html[data-desktop] .shell-root{\\\n"
    "  background:rgba(247,245,242,.72)!important;\\\n"
    "  overflow:hidden!important\\\n"
    "}\\\n"
    "html[data-desktop] .shell-sidebar{\\\n"
    "  background:rgba(24,18,13,.9)!important;\\\n"
    "  backdrop-filter:blur(28px) saturate(1.6)!important;\\\n"
    "  -webkit-backdrop-filter:blur(28px) saturate(1.6)!important;\\\n"
    "  border-right:1px solid rgba(255,255,255,.06)!important\\\n"
    "}\\\n"
    "html[data-desktop] .shell-topbar{\\\n"
    "  background:transparent!important;\\\n"
    "  border-bottom:none!important\\\n"
    "}';\n"
    "  var inject=function(){if(!document.getElementById('kvr-glass'))document.head.appendChild(s);};\n"
    "  if(document.head){inject();}else{document.addEventListener('DOMContentLoaded',inject);}\n"
    "})();";

// The version and the URL are placed between single quotes without escaping, so they must hold no
// quote or backslash. E.g. "1.2.0" gives
// window.__KELVARA_DESKTOP={version:'1.2.0',platform:'windows'}.
std::string desktop_init_script(std::string_view version, std::string_view app_url) {
  std::string s;
  s += "window.__KELVARA_DESKTOP={version:'";
  s += version;
  s += "',platform:'";
  s += kDesktopPlatform;
  s += "'};window.__KELVARA_APP_URL='";
  s += app_url;
  s += "';document.documentElement.dataset.desktop='";
  s += kDesktopPlatform;
  // The try/catch keeps a property that cannot be redefined from stopping the style script that
  // follows.
  s += "';try{Object.defineProperty(navigator,'webdriver',{get:()=>undefined});}catch(e){}";
  s += GLASS_STYLE_SCRIPT;
  return s;
}

}  // namespace kelvara
