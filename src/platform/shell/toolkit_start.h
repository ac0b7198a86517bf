#pragma once

#include <QApplication>
#include <memory>

#include "main/shell_interfaces.h"

namespace kvu::shell {

// Makes the application object. The toolkit ends the process from inside the constructor
// when it can open no display (no display, no usable platform plugin); then `fatal` gets the
// toolkit's description instead of an abort. What the toolkit reports while it starts is
// held back and passed on afterwards when it did start.
std::unique_ptr<QApplication> StartToolkit(int& argc, char** argv, const FatalFailure& fatal);

}  // namespace kvu::shell
