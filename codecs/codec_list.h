// The one list of every codec, parser and packet filter the system offers,
// and the routine that registers them with the codec layer.
#pragma once

// Once per process, before any codec is used: the shared tables, then codecs,
// then parsers, then packet filters. Later calls do nothing.
void codec_layer_register_all();
