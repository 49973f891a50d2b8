#pragma once
// The page's right-click menu: in a text field only the editing items (cut, copy, paste,
// spelling, input methods), and none of the browser's (Back, Forward, Stop, Reload), which
// would throw away the page and the work not yet saved with it.
#include <webkit2/webkit2.h>

namespace ov::shell {

// Whether an item of WebKit's menu stays: editing items in a text field, the inspector's
// item wherever it is switched on (OV_INSPECT).
bool keepContextItem(WebKitContextMenuAction action, bool inTextField, bool inspector);

// Removes from the menu every item that does not stay, and the separators left at its ends or
// next to each other. True when nothing is left to show.
bool trimContextMenu(WebKitContextMenu* menu, bool inTextField, bool inspector);

}  // namespace ov::shell
