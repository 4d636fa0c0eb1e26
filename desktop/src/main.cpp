// The desktop program: everything happens in run_app.
#include "shell/gtk/run_app.h"

int main() { vm::desktop::run_app(); }
