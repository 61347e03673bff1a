// A stand-in for the installer program in the test of check_no_test_code.py: its WinMain, and what
// is planted when it is defined: a function KESTRUN_PLANTED_FUNCTION in the namespace
// KESTRUN_PLANTED_NAMESPACE, or the text KESTRUN_PLANTED_TEXT, or a strong fault seam
// (KESTRUN_PLANTED_STRONG_SEAM) where the layer's is weak.
namespace installer {
int WinMain(int argc, char**) { return argc > 1 ? 1 : 0; }
}  // namespace installer

namespace platform::fault_seams {
#ifdef KESTRUN_PLANTED_STRONG_SEAM
bool Openat2Missing() { return true; }
#else
__attribute__((weak)) bool Openat2Missing() { return false; }
#endif
}  // namespace platform::fault_seams

#ifdef KESTRUN_PLANTED_NAMESPACE
namespace KESTRUN_PLANTED_NAMESPACE {
int KESTRUN_PLANTED_FUNCTION(int value) { return value + 1; }
}  // namespace KESTRUN_PLANTED_NAMESPACE
#endif

#ifdef KESTRUN_PLANTED_TEXT
extern const char kPlantedText[] = KESTRUN_PLANTED_TEXT;
#endif

int main(int argc, char** argv) { return platform::fault_seams::Openat2Missing() ? 2 : installer::WinMain(argc, argv); }
