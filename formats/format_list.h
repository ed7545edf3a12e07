// The one registration routine of the whole system.
#pragma once

// Builds the shared tables and registers every codec, parser, packet filter,
// format and protocol; later calls return at once.
void format_registry_register_all();
