// Beast is built with separate compilation: its out-of-line definitions are compiled here once.
#include <boost/beast/src.hpp>
// Asio's TLS stream (the HTTP client's https:// connections), likewise compiled once.
#include <boost/asio/ssl/impl/src.hpp>
