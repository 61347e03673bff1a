// A library whose function crashes, so a crash report can name a module other than the program.
extern "C" __attribute__((noinline, visibility("default"))) void crash_fixture_write_null() {
  volatile int* volatile target = nullptr;
  *target = 1;
}
