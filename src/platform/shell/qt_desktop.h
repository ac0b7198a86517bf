#pragma once

#include <QPointer>
#include <QWidget>

#include "platform/shell/core/bridge_router.h"

namespace kvu::shell {

// The platform's own file dialog and programs, through Qt. Call on the window's thread.
class QtDesktop : public Desktop {
 public:
  // Dialogs are shown over `window` once it is set.
  void SetWindow(QWidget* window) { window_ = window; }

  void OpenFileDialog(OpenDialogRequest request,
                      std::function<void(std::vector<std::string>)> done) override;
  tl::expected<void, std::string> OpenUrl(const std::string& url) override;
  tl::expected<void, std::string> OpenWithSystem(const std::string& path_or_url) override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace kvu::shell
