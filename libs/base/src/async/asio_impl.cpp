// Asio is built with separate compilation: its out-of-line definitions are compiled here once.
#include <boost/asio/impl/src.hpp>
