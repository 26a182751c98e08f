// A strand for a task that runs beside the one starting it (a script run, a terminal), not inside its strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace tarq {

inline boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& current) {
    namespace asio = boost::asio;
    if (const auto* strand = current.target<asio::strand<asio::any_io_executor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(current);
}

}  // namespace tarq
