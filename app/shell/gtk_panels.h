#pragma once
// Panels as GtkFileChooserNative dialogs, modal to the main window and answered
// asynchronously, so the bridge keeps serving while one is open.
#include <gtk/gtk.h>

#include <memory>

#include "panels.h"

namespace ov::shell {

std::unique_ptr<Panels> makeGtkPanels(GtkWindow* parent);

}  // namespace ov::shell
