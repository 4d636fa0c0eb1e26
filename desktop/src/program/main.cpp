// The desktop program: everything happens in run_app.
#include "program/gtk/run_app.h"

int main() { vm::desktop::run_app(); }
