// Beast is built with separate compilation: its out-of-line definitions are compiled here once.
#include <boost/beast/src.hpp>
