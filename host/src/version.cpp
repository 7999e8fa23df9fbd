// Filled in by the runtime sources.
namespace mx::rt {
const char* version() { return "0.1.0"; }
}
