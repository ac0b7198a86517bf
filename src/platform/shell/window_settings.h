#pragma once

#include <QWidget>

#include "config/app_context.h"

namespace kvu::shell {

// Gives the window what `window` says about its frame, buttons, stacking, size limits and
// place, before it is first shown.
void ApplyWindowSettings(QWidget& view, const config::WindowConfig& window);

// Shows the window as `window` asks: hidden, full screen, maximized or normal, focused or not.
void ShowWindow(QWidget& view, const config::WindowConfig& window);

}  // namespace kvu::shell
