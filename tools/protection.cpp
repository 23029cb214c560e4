// A stand-in for the part of R's C API that the quellix library calls, and a
// driver that loads the library and calls every routine it registers, the way
// R's .Call does. Linked with src/*.cpp instead of libR, it checks the
// library's protection discipline under the harshest collector R may have:
//
//   every call that can allocate (Rf_mkNamed, Rf_mkString, Rf_ScalarLogical)
//   first collects every object that is neither protected, nor reachable
//   from a protected object, nor an argument of the running .Call;
//
// and it reports any later use of a collected object, Rf_unprotect of more
// than is protected, a routine that returns with its protection unbalanced,
// and a result that was collected before R got it. R's own collector
// (gctorture) cannot show all of these: a collected object's memory stays
// readable there, so the routine goes on as if nothing had happened.
//
// Usage: protection   (prints one line per routine; exits 1 on any fault)

#include "quellix.h"

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// R keeps SEXPREC opaque to packages; this program, which never links libR,
// completes it with what the checks need.
struct SEXPREC {
    SEXPREC(SEXPTYPE type_, std::string origin_, std::vector<SEXP> slots_ = {})
        : type(type_), origin(std::move(origin_)), slots(std::move(slots_)) {}
    SEXPTYPE type;
    std::string origin;      // which call made it, for the reports
    std::vector<SEXP> slots; // list elements and the names attribute
    bool collected = false;
    std::string collectedBy; // the call whose collection took it
};

namespace {

SEXPREC nilObject{NILSXP, "R"};
std::vector<std::unique_ptr<SEXPREC>> heap; // never freed, so a stale use is only recorded
std::vector<SEXP> protectStack;
std::vector<SEXP> callArguments;

const R_CallMethodDef *registeredCalls = nullptr;
std::string currentRoutine;
int faults = 0;
int collections = 0;

std::jmp_buf *errorTarget = nullptr;

std::vector<std::string> reported; // each fault once per routine

void fault(const std::string &what) {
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
    for (SEXP seen : reached) {
        if (seen == object) return;
    }
    reached.push_back(object);
    for (SEXP slot : object->slots) mark(slot, reached);
}

// What R's collector may do at any allocation: keep what is reachable from
// the roots, take everything else.
void collect(const char *call) {
    ++collections;
    std::vector<SEXP> reached;
    for (SEXP root : protectStack) mark(root, reached);
    for (SEXP root : callArguments) mark(root, reached);
    for (const auto &object : heap) {
        bool live = false;
        for (SEXP seen : reached) live = live || seen == object.get();
        if (!live && !object->collected) {
            object->collected = true;
            object->collectedBy = call;
        }
    }
}

SEXP allocate(const char *call, SEXPTYPE type, const std::string &origin, std::size_t length = 0) {
    collect(call);
    heap.emplace_back(new SEXPREC{type, origin, std::vector<SEXP>(length, R_NilValue)});
    return heap.back().get();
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
        protectStack.clear();
        return;
    }
    protectStack.resize(protectStack.size() - static_cast<std::size_t>(count));
}

SEXP Rf_mkNamed(SEXPTYPE type, const char **names) {
    std::size_t length = 0;
    while (names[length][0] != '\0') ++length;
    SEXP object = allocate("Rf_mkNamed", type, "the list from Rf_mkNamed", length);
    // The names attribute, made in the same call, hangs off the object.
    heap.emplace_back(new SEXPREC{STRSXP, "the names from Rf_mkNamed"});
    object->slots.push_back(heap.back().get());
    return object;
}

SEXP Rf_mkString(const char *) { return allocate("Rf_mkString", STRSXP, "the string from Rf_mkString"); }

SEXP Rf_ScalarLogical(int) {
    return allocate("Rf_ScalarLogical", LGLSXP, "the logical from Rf_ScalarLogical");
}

SEXP SET_VECTOR_ELT(SEXP list, R_xlen_t index, SEXP value) {
    use(list, "SET_VECTOR_ELT into");
    use(value, "SET_VECTOR_ELT of");
    if (list->type != VECSXP || index < 0 || static_cast<std::size_t>(index) >= list->slots.size()) {
        fault("SET_VECTOR_ELT at " + std::to_string(index) + " of " + list->origin);
        return value;
    }
    list->slots[static_cast<std::size_t>(index)] = value;
    return value;
}

void Rf_error(const char *, ...) {
    std::longjmp(*errorTarget, 1); // as R unwinds to the .Call
}

int R_registerRoutines(DllInfo *, const R_CMethodDef *const, const R_CallMethodDef *const calls,
                       const R_FortranMethodDef *const, const R_ExternalMethodDef *const) {
    registeredCalls = calls;
    return 1;
}

Rboolean R_useDynamicSymbols(DllInfo *, Rboolean) { return TRUE; }

} // extern "C"

namespace {

template <std::size_t>
using Handle = SEXP;

template <std::size_t... I>
SEXP callWith(DL_FUNC routine, const std::vector<SEXP> &arguments, std::index_sequence<I...>) {
    using Routine = SEXP (*)(Handle<I>...);
    return reinterpret_cast<Routine>(reinterpret_cast<void (*)(void)>(routine))(arguments[I]...);
}

// R's .Call casts the registered pointer back by the argument count.
SEXP dotCall(const R_CallMethodDef &row, const std::vector<SEXP> &arguments) {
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
        fault("an argument count of " + std::to_string(row.numArgs) + ", which this driver cannot pass");
        return R_NilValue;
    }
}

// Checks a result as R would then hold it: the result and all it reaches
// must have survived the routine's own allocations.
void checkResult(SEXP result) {
    std::vector<SEXP> reached;
    mark(result, reached);
    for (SEXP object : reached) use(object, object == result ? "the result is" : "the result holds");
}

// One .Call of a registered routine with fresh arguments; returns what the
// call did.
const char *callRoutine(const R_CallMethodDef &row) {
    callArguments.clear();
    for (int i = 0; i < row.numArgs; ++i) {
        heap.emplace_back(new SEXPREC{REALSXP, "an argument"});
        callArguments.push_back(heap.back().get());
    }
    std::jmp_buf target;
    errorTarget = &target;
    const char *outcome = "returned";
    if (setjmp(target) == 0) {
        SEXP result = dotCall(row, callArguments);
        if (!protectStack.empty()) {
            fault("returned with " + std::to_string(protectStack.size()) + " object(s) still protected");
        }
        checkResult(result);
    } else {
        outcome = "raised an error";
    }
    protectStack.clear(); // R resets the protection stack after every .Call
    return outcome;
}

} // namespace

int main() {
    static char module[1];
    R_init_quellix(reinterpret_cast<DllInfo *>(module));
    if (registeredCalls == nullptr) {
        std::printf("FAULT   R_init_quellix registered no .Call routines\n");
        return 1;
    }
    int routines = 0;
    for (const R_CallMethodDef *row = registeredCalls; row->name != nullptr; ++row, ++routines) {
        currentRoutine = row->name;
        reported.clear();
        const int faultsBefore = faults;
        const int collectionsBefore = collections;
        callRoutine(*row);
        const char *outcome = callRoutine(*row); // the second call finds what the first left
        if (faults == faultsBefore) {
            std::printf("ok      %s: %s, twice, after %d allocation(s), each a collection\n",
                        currentRoutine.c_str(), outcome, collections - collectionsBefore);
        }
    }
    std::printf("protection: %d routines, each called twice, %d collections, %d fault(s)\n",
                routines, collections, faults);
    return faults == 0 ? 0 : 1;
}
