// The program's version, shown by the program and sent nowhere.
namespace vm::desktop {
extern const char* const kVersion;
const char* const kVersion = "0.1.0";
}  // namespace vm::desktop
