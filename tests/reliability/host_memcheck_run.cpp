// A representative run through our own host for Valgrind's memcheck: every
// deliverable loaded, then every kind of call of call_kinds.h made once
// (valid calls with each number of outputs, and the bad ones), and the
// modules unloaded.  Exits 1 if a call broke the calling contract or left
// its record unclean; memcheck itself reports invalid accesses, uses of
// uninitialised values and leaks.
#include <cstdio>
#include <string>

#include "mexhost.h"
#include "tests/reliability/call_kinds.h"

int main() {
  using namespace kt::reliability;
  int faults = 0, calls = 0, errors = 0;
  for (const Deliverable& d : deliverables()) {
    const mexhost::Module module(host_module_path(d.name));
    for (const CallKind& kind : call_kinds(d)) {
      ++calls;
      try {
        mexhost::call(module, kind.arguments.nlhs, kind.arguments.list());
      } catch (const mexhost::MexError&) {
        ++errors;
      } catch (const mexhost::ContractError& error) {
        std::fprintf(stderr, "%s: %s\n", kind.what.c_str(), error.what());
        ++faults;
      }
      if (!mexhost::last_record().clean()) {
        std::fprintf(stderr, "%s:\n%s\n", kind.what.c_str(), mexhost::last_record().summary().c_str());
        ++faults;
      }
    }
  }
  std::printf("%d calls, %d raised the documented errors, %d faults\n", calls, errors, faults);
  return faults == 0 ? 0 : 1;
}
