// The stand-in for R that tools/rapi/standin.h describes. Built as libR.so,
// or as R.dll on Windows, where R_DLL_BUILD makes R's headers declare
// R_NilValue for the DLL that defines it.

#include "standin.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

// Plays R's side of the C API for the quellix module: it records what the module registers, runs
// registered routines on request, and hunts for objects used without protection. Each routine call
// goes through standinDotCall, which builds arguments, dispatches by argument count and catches
// Rf_error by a long jump. The API functions in between share one heap, protection stack and
// argument list. Each Rf_ function that makes an object first runs a collection, which flags
// unreachable objects, and later uses of a flagged object are counted as faults. The driver reads
// the registration, outcomes and counts through the standin functions.
SEXPREC nilObject{NILSXP, "R"};
// Objects are flagged but not freed, so a stale handle can still be examined. Holding them by
// pointer keeps handles valid when the vector grows.
std::vector<std::unique_ptr<SEXPREC>> heap;
std::vector<SEXP> protectStack;
std::vector<SEXP> callArguments;

StandinRegistration registration;
StandinCall *currentCall = nullptr;
std::jmp_buf *errorTarget = nullptr;

std::string currentRoutine;
int faults = 0;
int collections = 0;
std::vector<std::string> reported; // each fault once per routine

void fault(const std::string &what) {
    // Counted before the duplicate check, so the total can exceed the number of FAULT lines
    // printed.
    ++faults;
    for (const std::string &seen : reported) {
        if (seen == what) return;
    }
    reported.push_back(what);
    std::printf("FAULT   %s: %s\n", currentRoutine.c_str(), what.c_str());
}

// A use of an object that the library holds; it must not have been collected.
void use(SEXP object, const char *how) {
    if (object != nullptr && object->collected) {
        fault(std::string(how) + " " + object->origin + ", which the collection in " +
              object->collectedBy + " took: it was not protected");
    }
}

void mark(SEXP object, std::vector<SEXP> &reached) {
    if (object == nullptr) return;
    // The result list doubles as the visited set, which ends the recursion on shared objects and
    // cycles.
    for (SEXP seen : reached) {
        if (seen == object) return;
    }
    reached.push_back(object);
    for (SEXP element : object->elements) mark(element, reached);
    // Names hang outside the elements; without this step a protected list would lose its names at
    // the next collection.
    mark(object->names, reached);
}

// What R's collector may do at any allocation: keep what is reachable from
// the roots, take everything else.
void collect(const char *call) {
    ++collections;
    std::vector<SEXP> reached;
    for (SEXP root : protectStack) mark(root, reached);
    // Arguments count as roots because the caller holds them, so a routine need not protect them.
    for (SEXP root : callArguments) mark(root, reached);
    for (const auto &object : heap) {
        bool live = false;
        for (SEXP seen : reached) live = live || seen == object.get();
        // An object already taken keeps the name of the call that first took it.
        if (!live && !object->collected) {
            object->collected = true;
            object->collectedBy = call;
        }
    }
}

// Adds an object without collecting, which suits arguments and the names made inside Rf_mkNamed.
SEXP make(SEXPTYPE type, const std::string &origin) {
    heap.emplace_back(new SEXPREC{type, origin});
    return heap.back().get();
}

SEXP allocate(const char *call, SEXPTYPE type, const std::string &origin) {
    // Collecting before making spares the new object this time, but the next allocation takes it
    // unless it is reachable by then. quellixBuildInfo allocates three times, so two calls of it
    // add 6 collections.
    collect(call);
    return make(type, origin);
}

// Checks a result as R would then hold it: the result and all it reaches
// must have survived the routine's own allocations.
void checkResult(SEXP result) {
    std::vector<SEXP> reached;
    mark(result, reached);
    for (SEXP object : reached) use(object, object == result ? "the result is" : "the result holds");
}

// Ignores its index, so a pack of N indices expands to N SEXP parameters.
template <std::size_t>
using Handle = SEXP;

// With indices 0, 1, 2 the pointer is cast to a function of three SEXP and called with
// arguments[0] to arguments[2]; the vector must hold at least that many.
template <std::size_t... I>
SEXP callWith(DL_FUNC routine, const std::vector<SEXP> &arguments, std::index_sequence<I...>) {
    using Routine = SEXP (*)(Handle<I>...);
    return reinterpret_cast<Routine>(reinterpret_cast<void (*)(void)>(routine))(arguments[I]...);
}

// R's .Call casts the registered pointer back by the argument count.
SEXP dispatch(const R_CallMethodDef &row, const std::vector<SEXP> &arguments) {
    // The sequence length must be known at compile time, hence one case per count. A routine with
    // more than 10 arguments needs a new case here.
    switch (row.numArgs) {
    case 0: return callWith(row.fun, arguments, std::make_index_sequence<0>{});
    case 1: return callWith(row.fun, arguments, std::make_index_sequence<1>{});
    case 2: return callWith(row.fun, arguments, std::make_index_sequence<2>{});
    case 3: return callWith(row.fun, arguments, std::make_index_sequence<3>{});
    case 4: return callWith(row.fun, arguments, std::make_index_sequence<4>{});
    case 5: return callWith(row.fun, arguments, std::make_index_sequence<5>{});
    case 6: return callWith(row.fun, arguments, std::make_index_sequence<6>{});
    case 7: return callWith(row.fun, arguments, std::make_index_sequence<7>{});
    case 8: return callWith(row.fun, arguments, std::make_index_sequence<8>{});
    case 9: return callWith(row.fun, arguments, std::make_index_sequence<9>{});
    case 10: return callWith(row.fun, arguments, std::make_index_sequence<10>{});
    default:
        fault("an argument count of " + std::to_string(row.numArgs) + ", which this stand-in cannot pass");
        return R_NilValue;
    }
}

} // namespace

extern "C" {

SEXP R_NilValue = &nilObject;

SEXP Rf_protect(SEXP object) {
    use(object, "Rf_protect of");
    protectStack.push_back(object);
    return object;
}

void Rf_unprotect(int count) {
    if (count < 0 || static_cast<std::size_t>(count) > protectStack.size()) {
        fault("Rf_unprotect(" + std::to_string(count) + ") with " +
              std::to_string(protectStack.size()) + " protected");
        // Emptying the stack lets the routine run on after an overdraw, such as Rf_unprotect(2)
        // with 1 protected.
        protectStack.clear();
        return;
    }
    protectStack.resize(protectStack.size() - static_cast<std::size_t>(count));
}

SEXP Rf_mkNamed(SEXPTYPE type, const char **names) {
    SEXP object = allocate("Rf_mkNamed", type, "the list from Rf_mkNamed");
    // The names attribute, made in the same call, hangs off the object.
    object->names = make(STRSXP, "the names from Rf_mkNamed");
    // An empty string ends the names: {"cuda", "message", ""} gives two names and two elements,
    // each R's NULL until set.
    for (const char **name = names; (*name)[0] != '\0'; ++name) {
        object->names->strings.emplace_back(*name);
        object->elements.push_back(R_NilValue);
    }
    return object;
}

SEXP Rf_mkString(const char *text) {
    SEXP object = allocate("Rf_mkString", STRSXP, "the string from Rf_mkString");
    object->strings.emplace_back(text);
    return object;
}

SEXP Rf_ScalarLogical(int value) {
    SEXP object = allocate("Rf_ScalarLogical", LGLSXP, "the logical from Rf_ScalarLogical");
    object->logicals.push_back(value);
    return object;
}

SEXP SET_VECTOR_ELT(SEXP list, R_xlen_t index, SEXP value) {
    use(list, "SET_VECTOR_ELT into");
    use(value, "SET_VECTOR_ELT of");
    if (list->type != VECSXP || index < 0 || static_cast<std::size_t>(index) >= list->elements.size()) {
        fault("SET_VECTOR_ELT at " + std::to_string(index) + " of " + list->origin);
        return value;
    }
    // From here the value is reachable through the list, so protecting the list is enough to keep
    // it.
    list->elements[static_cast<std::size_t>(index)] = value;
    return value;
}

void Rf_error(const char *format, ...) {
    char message[8192]; // the size of R's own error buffer
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    // With no .Call running there is no jump target to return to.
    if (currentCall == nullptr) {
        // R would unwind to whatever called into the module, loading it included.
        std::printf("FAULT   Rf_error outside a .Call: %s\n", message);
        std::exit(1);
    }
    currentCall->raisedError = true;
    // The unexpanded format is kept beside the finished message so that the driver can tell "%s"
    // with an argument from a message passed as the format.
    currentCall->errorFormat = format;
    currentCall->errorMessage = message;
    // The jump runs no destructors, so the frames it crosses must not hold objects that need them.
    std::longjmp(*errorTarget, 1); // as R unwinds to the .Call
}

int R_registerRoutines(DllInfo *, const R_CMethodDef *const cRoutines, const R_CallMethodDef *const callRoutines,
                       const R_FortranMethodDef *const fortranRoutines,
                       const R_ExternalMethodDef *const externalRoutines) {
    // The order of these entries matters: the driver expects registration first, then
    // R_useDynamicSymbols.
    registration.calls.emplace_back("R_registerRoutines");
    registration.cRoutines = cRoutines;
    // Only the pointer is kept, so the module's table must stay loaded while the driver walks it.
    registration.callRoutines = callRoutines;
    registration.fortranRoutines = fortranRoutines;
    registration.externalRoutines = externalRoutines;
    return 1;
}

Rboolean R_useDynamicSymbols(DllInfo *, Rboolean value) {
    registration.calls.emplace_back("R_useDynamicSymbols");
    registration.dynamicSymbols = value;
    return TRUE;
}

const StandinRegistration *standinRegistration() { return &registration; }

void standinDotCall(const R_CallMethodDef *row, StandinCall *outcome) {
    // Repeated calls of one routine share the list, so the same fault prints once for both.
    if (currentRoutine != row->name) reported.clear();
    currentRoutine = row->name;
    *outcome = StandinCall{};
    // Dropping the old arguments leaves them, and the previous result, open to the next
    // collection.
    callArguments.clear();
    for (int i = 0; i < row->numArgs; ++i) callArguments.push_back(make(REALSXP, "an argument"));
    // Lives in this frame, so errorTarget is valid only until this function returns.
    std::jmp_buf target;
    errorTarget = &target;
    currentCall = outcome;
    // Zero on the direct pass; Rf_error comes back here with 1, which skips the balance and result
    // checks and leaves outcome->result as it was reset.
    if (setjmp(target) == 0) {
        SEXP result = dispatch(*row, callArguments);
        if (!protectStack.empty()) {
            fault("returned with " + std::to_string(protectStack.size()) + " object(s) still protected");
        }
        // No collection has run since the routine's last allocation, so a result unprotected just
        // before returning still passes.
        checkResult(result);
        outcome->result = result;
    }
    protectStack.clear(); // R resets the protection stack after every .Call
    // Clearing this sends a later Rf_error outside a call to the exit branch instead of a dead
    // frame.
    currentCall = nullptr;
    errorTarget = nullptr;
}

// The driver compares addresses with this to recognise R's NULL.
SEXP standinNilValue() { return R_NilValue; }
// Both counts run over the whole process and are not reset between calls.
int standinFaults() { return faults; }
int standinCollections() { return collections; }

} // extern "C"
