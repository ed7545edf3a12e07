/*
 * Cuts a URL into parts in one pass from left to right and searches query texts item by item.
 * Nothing is allocated: url_split_components writes the caller's buffers through store_part, which
 * shortens long parts without reporting it. The query stays attached to the path.
 */
#include "container/url.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Stores the first length bytes of text, cut to size and terminated.
void store_part(char *buffer, int size, const char *text, size_t length) {
    if (!buffer || size <= 0) return;
    size_t room = static_cast<size_t>(size) - 1;
    if (length > room) length = room;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
}

}  // namespace

void url_split_components(char *protocol, int protocol_size, char *authorization, int authorization_size, char *host,
                          int host_size, int *port, char *path, int path_size, const char *url) {
    if (!url) url = "";
    store_part(authorization, authorization_size, "", 0);
    if (port) *port = -1;
    const char *colon = strchr(url, ':');
    if (!colon) {
        store_part(protocol, protocol_size, "", 0);
        store_part(host, host_size, "", 0);
        store_part(path, path_size, url, strlen(url));
        return;
    }
    store_part(protocol, protocol_size, url, static_cast<size_t>(colon - url));

    const char *p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; ++i) ++p;
    const char *at = strchr(p, '@');
    const char *slash = strchr(p, '/');
    if (at && slash && slash < at) at = nullptr;  // an '@' in the path is no authorization
    if (at) {
        store_part(authorization, authorization_size, p, static_cast<size_t>(at - p));
        p = at + 1;
    }
    const char *host_end = p + strcspn(p, "/?:");
    store_part(host, host_size, p, static_cast<size_t>(host_end - p));
    p = host_end;
    if (*p == ':') {
        ++p;
        char *end;
        errno = 0;
        long value = strtol(p, &end, 10);
        // An absurd port is no port rather than a wrapped one.
        if (errno != ERANGE && value >= INT_MIN && value <= INT_MAX) {
            if (port) *port = static_cast<int>(value);
        }
        // Digits of a rejected port are still skipped, so they don't end up in the path.
        p = end;
    }
    store_part(path, path_size, p, strlen(p));
}

int query_string_find_tag(char *value, int size, const char *tag, const char *query) {
    if (!query || !tag) return 0;
    const char *p = query;
    if (*p == '?') ++p;
    for (;;) {
        char name[128];
        size_t name_length = 0;
        while (*p && *p != '=' && *p != '&') {
            // Longer names are read to their end but compared by their first 127 characters.
            if (name_length < sizeof name - 1) name[name_length++] = *p;
            ++p;
        }
        name[name_length] = '\0';
        int used = 0;
        if (*p == '=') {
            ++p;
            while (*p && *p != '&') {
                if (value && used < size - 1) value[used++] = *p == '+' ? ' ' : *p;
                ++p;
            }
        }
        // Runs for each item before the name is compared, so an item without '=' leaves value
        // empty and still counts as found when its name matches.
        if (value && size > 0) value[used] = '\0';
        if (strcmp(name, tag) == 0) return 1;
        if (*p != '&') return 0;
        ++p;
    }
}
