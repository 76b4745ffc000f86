/*
 * Holds one embedded page, which loads Call and Events from the shell runtime and shows the status
 * text from a State call and from every later "state" event.
 */
#include "desktopapp/page_files.h"

namespace desktopapp {

std::map<std::string, PageFile> PageFiles() {
  static constexpr const char* kIndex = R"HTML(<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>Kelvane</title></head>
<body>
<h1>Kelvane</h1>
<p id="status">Starting…</p>
<script type="module">
import {Call, Events} from '/shell/runtime.js';
const show = (state) => { document.getElementById('status').textContent = state.status; };
Events.On('state', (event) => show(event.data));
Call('kelvane/desktop/services.SessionService.State').then(show, (error) => {
  document.getElementById('status').textContent = 'error: ' + error;
});
</script>
</body>
</html>
)HTML";
  // The page is keyed only by "/index.html"; the shell serves it for "/".
  return {{"/index.html", {"text/html; charset=utf-8", kIndex}}};
}

}  // namespace desktopapp
