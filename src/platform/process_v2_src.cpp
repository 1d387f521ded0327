// The compiled part of Boost.Process v2 (built separately, once, for every
// library and program that includes its headers).
#include <boost/asio.hpp>
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/process/v2/src.hpp>
