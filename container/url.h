// Splitting of URLs into their parts and lookup of tags in query texts.
#pragma once

// Splits "protocol://authorization@host:port/path?query" into its parts. Each
// buffer gets a terminated text cut to its size; a buffer of size 0 or less is
// not written (and may be null). *port (when port is not null) gets the port,
// -1 when there is none or when the number does not fit an int. A URL without
// ':' is all path, with empty protocol and host.
void url_split_components(char *protocol, int protocol_size, char *authorization, int authorization_size, char *host,
                          int host_size, int *port, char *path, int path_size, const char *url);

// Looks for the item named tag in "[?]name=value&name=value...". value gets the
// value of the last item read ('+' as space, cut to size, terminated), also
// after a miss. Returns 1 when found, else 0.
int query_string_find_tag(char *value, int size, const char *tag, const char *query);
