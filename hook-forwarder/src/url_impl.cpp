// Boost.URL compiled into the forwarder, so it loads no extra shared library at start-up.
#include <boost/url/src.hpp>
