#pragma once

// Beast's HTTP parsers, for every file that instantiates them. GCC cannot prove at -O2 with
// sanitizers on that an optional the parser reads was set, and warns inside Beast's own code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
