// Loads the quellix module as R does, beside the stand-in for R
// (tools/rapi/standin.h), and checks what R would see of it: the routine
// table, dynamic lookup, what each routine does when .Call'ed (twice), and
// the library's protection discipline.
//
// Usage: driver MODULE CONTRACT
//   MODULE    the path of quellix.so, or of quellix.dll in a folder that holds
//             only it and the stand-in R.dll
//   CONTRACT  the message on its first line, then a line for each routine of
//             the table, in order: its name, its argument count and what a
//             call does: error (Rf_error with "%s" and the message), null
//             (returns R's NULL) or information (returns the build
//             information: cuda FALSE and the message)
// Prints a line for each check; exits 1 on any fault.

#include "standin.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

struct Routine {
    std::string name;
    int count;
    std::string outcome;
};

int faults = 0;

void check(bool ok, const std::string &what) {
    if (!ok) ++faults;
    std::printf("%s %s\n", ok ? "ok     " : "FAULT  ", what.c_str());
}

// The module, loaded as R loads a package's library: on Windows with the
// module's own folder searched first for the DLLs it needs, as R does.
struct Module {
#ifdef _WIN32
    HMODULE handle;
    explicit Module(const char *path)
        : handle(LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
        if (handle == nullptr) {
            std::printf("FAULT   LoadLibrary(%s) failed with Windows error %lu%s\n", path, GetLastError(),
                        GetLastError() == ERROR_MOD_NOT_FOUND ? ": a DLL that it needs was not found" : "");
        }
    }
    void *symbol(const char *name) const {
        return reinterpret_cast<void *>(GetProcAddress(handle, name));
    }
    // The stand-in for R, which the module must have loaded as its R.dll.
    static void *standin(const char *name) {
        HMODULE r = GetModuleHandleA("R.dll");
        return r == nullptr ? nullptr : reinterpret_cast<void *>(GetProcAddress(r, name));
    }
#else
    void *handle;
    explicit Module(const char *path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) std::printf("FAULT   dlopen(%s) failed: %s\n", path, dlerror());
    }
    void *symbol(const char *name) const { return dlsym(handle, name); }
    // The stand-in for R, which the module must have loaded as its libR.so.
    void *standin(const char *name) const { return dlsym(handle, name); }
#endif
};

template <typename Function>
Function as(void *address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(address));
}

std::string listed(const std::vector<std::string> &texts) {
    std::string joined;
    for (const std::string &text : texts) joined += (joined.empty() ? "" : ", ") + text;
    return "(" + joined + ")";
}

void checkRegistration(const StandinRegistration &registered, const std::vector<Routine> &contract,
                       const Module &module) {
    check(registered.calls == std::vector<std::string>{"R_registerRoutines", "R_useDynamicSymbols"},
          "R_init_quellix calls R_registerRoutines, then R_useDynamicSymbols " + listed(registered.calls));
    check(registered.dynamicSymbols == FALSE, "dynamic lookup is switched off");
    check(registered.cRoutines == nullptr && registered.fortranRoutines == nullptr &&
              registered.externalRoutines == nullptr,
          "no .C, .Fortran or .External table");
    const R_CallMethodDef *row = registered.callRoutines;
    check(row != nullptr, "a .Call table");
    if (row == nullptr) return;
    for (const Routine &routine : contract) {
        if (row->name == nullptr) {
            check(false, "the .Call table ends before " + routine.name);
            return;
        }
        check(routine.name == row->name && routine.count == row->numArgs,
              "row " + routine.name + " " + std::to_string(routine.count) + ": the table has " + row->name + " " +
                  std::to_string(row->numArgs));
        check(row->fun != nullptr && module.symbol(row->name) == reinterpret_cast<void *>(row->fun),
              "row " + std::string(row->name) + " points at the routine exported under that name");
        ++row;
    }
    check(row->name == nullptr && row->fun == nullptr && row->numArgs == 0,
          "the table ends with the all-null row after " + std::to_string(contract.size()) + " rows");
}

// Two .Calls of a row, each checked against what the contract says it does.
void checkCalls(const R_CallMethodDef &row, const Routine &routine, const std::string &message,
                void (*dotCall)(const R_CallMethodDef *, StandinCall *), SEXP nil) {
    StandinCall calls[2];
    for (StandinCall &call : calls) dotCall(&row, &call);
    for (const StandinCall &call : calls) {
        if (routine.outcome == "error") {
            const bool ok = call.raisedError && call.errorFormat == "%s" && call.errorMessage == message;
            check(ok, routine.name + " leaves through Rf_error(\"%s\", message)" +
                          (ok ? ""
                           : call.raisedError ? ", but with format \"" + call.errorFormat + "\" and message \"" +
                                                    call.errorMessage + "\""
                                              : ", but it returned"));
        } else if (routine.outcome == "null") {
            check(!call.raisedError && call.result == nil, routine.name + " returns R's NULL");
        } else {
            SEXP info = call.result;
            bool ok = !call.raisedError && info != nullptr && info->type == VECSXP && info->elements.size() == 2 &&
                      info->names != nullptr && info->names->strings == std::vector<std::string>{"cuda", "message"};
            ok = ok && info->elements[0]->type == LGLSXP && info->elements[0]->logicals == std::vector<int>{FALSE};
            ok = ok && info->elements[1]->type == STRSXP && info->elements[1]->strings == std::vector<std::string>{message};
            check(ok, routine.name + " returns list(cuda = FALSE, message = the message)");
        }
    }
    if (routine.outcome == "information") {
        check(calls[0].result != calls[1].result, routine.name + " returns a new list on each call");
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: driver MODULE CONTRACT\n");
        return 2;
    }
    std::ifstream contractFile(argv[2]);
    std::string message;
    std::getline(contractFile, message);
    std::vector<Routine> contract;
    for (std::string line; std::getline(contractFile, line);) {
        Routine routine;
        std::istringstream(line) >> routine.name >> routine.count >> routine.outcome;
        contract.push_back(routine);
    }
    if (message.empty() || contract.empty()) {
        std::fprintf(stderr, "driver: no contract in %s\n", argv[2]);
        return 2;
    }

    Module module(argv[1]);
    if (module.handle == nullptr) return 1;
    auto init = as<void (*)(DllInfo *)>(module.symbol("R_init_quellix"));
    auto registration = as<const StandinRegistration *(*)()>(module.standin("standinRegistration"));
    auto dotCall = as<void (*)(const R_CallMethodDef *, StandinCall *)>(module.standin("standinDotCall"));
    auto nilValue = as<SEXP (*)()>(module.standin("standinNilValue"));
    auto protectionFaults = as<int (*)()>(module.standin("standinFaults"));
    auto collections = as<int (*)()>(module.standin("standinCollections"));
    check(init != nullptr, "the module exports R_init_quellix");
    check(registration != nullptr && dotCall != nullptr && nilValue != nullptr && protectionFaults != nullptr &&
              collections != nullptr,
          "the module loaded the stand-in for R as its R library");
    if (faults > 0) return 1;

    static char dll[1]; // the module handle: opaque to the library
    init(reinterpret_cast<DllInfo *>(dll));
    const StandinRegistration &registered = *registration();
    checkRegistration(registered, contract, module);
    if (faults > 0 || registered.callRoutines == nullptr) return 1;

    const R_CallMethodDef *row = registered.callRoutines;
    for (const Routine &routine : contract) checkCalls(*row++, routine, message, dotCall, nilValue());
    check(protectionFaults() == 0, "protection: " + std::to_string(contract.size()) + " routines, each called twice, " +
                                       std::to_string(collections()) + " collections, " +
                                       std::to_string(protectionFaults()) + " fault(s)");
    std::printf("driver: %d fault(s)\n", faults);
    return faults == 0 ? 0 : 1;
}
