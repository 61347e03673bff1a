// The installer program: the Windows entry point's work behind an ordinary main.
#include "installer/startup.h"

int main() { return installer::WinMain(nullptr); }
