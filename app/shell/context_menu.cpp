/*
 * Cuts the context menu that WebKit has built down in place. One walk asks about each item that is
 * not a separator and collects the rejected ones, which are removed after it; a last pass takes a
 * separator off the bottom.
 */
#include "context_menu.h"

#include <vector>

namespace ov::shell {

bool keepContextItem(WebKitContextMenuAction action, bool inTextField, bool inspector) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI: return inTextField;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return inspector;
    // Whatever is not named above goes, so an action that WebKit adds later stays out of the menu
    // until it is listed here.
    default: return false;
  }
}

bool trimContextMenu(WebKitContextMenu* menu, bool inTextField, bool inspector) {
  // Removal waits for the end of the walk, since taking an item out frees the list node the loop
  // stands on.
  std::vector<WebKitContextMenuItem*> drop;
  bool lastKeptIsSeparator = true;  // a separator at the top is dropped
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    const bool keep = separator
                          ? !lastKeptIsSeparator
                          : keepContextItem(webkit_context_menu_item_get_stock_action(item), inTextField, inspector);
    if (!keep) {
      drop.push_back(item);
      continue;
    }
    // Dropped items leave this flag alone, so separators around them count as neighbours: Copy,
    // separator, Reload, separator, Paste in a text field keeps one separator.
    lastKeptIsSeparator = separator;
  }
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // A separator left at the bottom.
  while (GList* last = g_list_last(webkit_context_menu_get_items(menu))) {
    auto* item = static_cast<WebKitContextMenuItem*>(last->data);
    if (!webkit_context_menu_item_is_separator(item)) break;
    webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace ov::shell
