/*
 * Resolves libtheora's legacy encoder interface at run time into one table of function pointers.
 * load() opens the two libraries and looks up each routine by name; the first step that fails
 * writes its reason into the shared Loaded object and stops the rest. theora_library() keeps that
 * object in a static, so a failure is as final as a success and later calls get the same answer.
 */
#include "codecs/theora/theora_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

constexpr const char *DECODER_LIBRARY = "libtheoradec.so.1";
constexpr const char *ENCODER_LIBRARY = "libtheoraenc.so.1";

// The routines may be used only when ok is set, because a failed lookup leaves pointers null; why
// has text only in that case.
struct Loaded {
    TheoraLibrary routines;
    bool ok;
    char why[512];
};

bool load_library(const char *name, int flags, void **handle, Loaded *l) {
    *handle = dlopen(name, flags);
    if (*handle) return true;
    const char *error = dlerror();
    std::snprintf(l->why, sizeof l->why, "cannot load %s (%s)", name, error ? error : "unknown error");
    return false;
}

bool find_routine(void *handle, const char *library, const char *name, void **out, Loaded *l) {
    *out = dlsym(handle, name);
    if (*out) return true;
    std::snprintf(l->why, sizeof l->why, "%s has no %s", library, name);
    return false;
}

// F is deduced from the table field, so the untyped address takes the type the Theora header
// declares. Nothing ties the name to the field: a wrong name would compile and be called with the
// wrong signature.
template <typename F>
bool find_in(void *handle, const char *library, const char *name, F *out, Loaded *l) {
    void *routine = nullptr;
    if (!find_routine(handle, library, name, &routine, l)) return false;
    *out = reinterpret_cast<F>(routine);
    return true;
}

Loaded load() {
    Loaded l{};
    void *dec = nullptr, *enc = nullptr;
    // libtheoraenc calls libtheoradec's comment routines without naming it as
    // a dependency, so the decoder library must be global before it loads.
    if (!load_library(DECODER_LIBRARY, RTLD_NOW | RTLD_GLOBAL, &dec, &l)) return l;
    if (!load_library(ENCODER_LIBRARY, RTLD_NOW | RTLD_LOCAL, &enc, &l)) return l;
    TheoraLibrary &r = l.routines;
    l.ok = find_in(dec, DECODER_LIBRARY, "theora_info_init", &r.info_init, &l) &&
           find_in(dec, DECODER_LIBRARY, "theora_info_clear", &r.info_clear, &l) &&
           find_in(dec, DECODER_LIBRARY, "theora_comment_init", &r.comment_init, &l) &&
           find_in(dec, DECODER_LIBRARY, "theora_comment_clear", &r.comment_clear, &l) &&
           find_in(dec, DECODER_LIBRARY, "theora_clear", &r.clear, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_init", &r.encode_init, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_header", &r.encode_header, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_comment", &r.encode_comment, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_tables", &r.encode_tables, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_YUVin", &r.encode_yuv_in, &l) &&
           find_in(enc, ENCODER_LIBRARY, "theora_encode_packetout", &r.encode_packetout, &l);
    return l;
}

}  // namespace

// The text handed out through why belongs to the static object and stays valid, so the caller need
// not copy it; why may be null.
const TheoraLibrary *theora_library(const char **why) {
    static const Loaded loaded = load();
    if (loaded.ok) return &loaded.routines;
    if (why) *why = loaded.why;
    return nullptr;
}
