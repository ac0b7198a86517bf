/*
 * Prepares the standard streams and signals, then runs the application.
 */
#include "main/app_main.h"
#include "main/process_setup.h"

int main() {
  kvu::PrepareProcess();
  kvu::app_main();
}
