/*
 * Maps a window configuration onto a Qt widget in two steps. ApplyWindowSettings sets flags, size
 * limits and position before the window is shown, and ShowWindow then shows it in the configured
 * state. Logical sizes are rounded to whole pixels.
 */
#include "platform/shell/window_settings.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <cmath>

namespace kvu::shell {
namespace {

int Pixels(double logical) {
  // Rounds halves away from zero: 799.5 gives 800.
  return static_cast<int>(std::lround(logical));
}

Qt::WindowFlags FlagsOf(const config::WindowConfig& window) {
  // A tool window is the one kind that X11 and Windows keep off the task bar.
  Qt::WindowFlags flags = window.skip_taskbar ? Qt::Tool : Qt::Window;
  if (window.decorations) {
    // The buttons are given one by one, so that a button left out stays out.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint;
    // With CustomizeWindowHint set, each of these buttons appears only if its own flag is on.
    flags.setFlag(Qt::WindowMinimizeButtonHint, window.minimizable);
    flags.setFlag(Qt::WindowMaximizeButtonHint, window.maximizable);
    flags.setFlag(Qt::WindowCloseButtonHint, window.closable);
  } else {
    flags |= Qt::FramelessWindowHint;
  }
  flags.setFlag(Qt::NoDropShadowWindowHint, !window.shadow);
  flags.setFlag(Qt::WindowStaysOnTopHint, window.always_on_top);
  flags.setFlag(Qt::WindowStaysOnBottomHint, window.always_on_bottom);
  return flags;
}

}  // namespace

void ApplyWindowSettings(QWidget& view, const config::WindowConfig& window) {
  view.setWindowFlags(FlagsOf(window));
  view.setAttribute(Qt::WA_ShowWithoutActivating, !window.focused);
  if (window.transparent) view.setAttribute(Qt::WA_TranslucentBackground);

  view.resize(Pixels(window.inner_width), Pixels(window.inner_height));
  // A limit given on one axis only leaves the other at 0 for the minimum and at QWIDGETSIZE_MAX,
  // unbounded, for the maximum.
  if (window.min_width || window.min_height) {
    view.setMinimumSize(Pixels(window.min_width.value_or(0)),
                        Pixels(window.min_height.value_or(0)));
  }
  if (window.max_width || window.max_height) {
    view.setMaximumSize(Pixels(window.max_width.value_or(QWIDGETSIZE_MAX)),
                        Pixels(window.max_height.value_or(QWIDGETSIZE_MAX)));
  }
  // view.size() already reflects the limits, since setting them resizes a widget that lies outside
  // them.
  if (!window.resizable) view.setFixedSize(view.size());

  // An explicit position needs both coordinates. With only one, the window is centred if that is
  // asked for, or else left where the system puts it.
  if (window.x && window.y) {
    view.move(Pixels(*window.x), Pixels(*window.y));
  } else if (window.centered) {
    if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
      view.setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, view.size(),
                                           screen->availableGeometry()));
    }
  }
}

void ShowWindow(QWidget& view, const config::WindowConfig& window) {
  if (!window.visible) return;
  if (window.fullscreen) {
    view.showFullScreen();
  } else if (window.maximized) {
    view.showMaximized();
  } else {
    view.show();
  }
  // With `focused` off, the WA_ShowWithoutActivating attribute set earlier keeps the window from
  // taking focus as it is shown.
  if (window.focused) view.activateWindow();
}

}  // namespace kvu::shell
