// A function's argument errors come in the order its Python contract reads the arguments: the first
// bad one decides the exception. Where the contract reads a value that the binding has no use for (a
// size it only indexes, a flag whose truth it only tests, a length it only takes), the binding still
// reads it at that point, through probe(), so that the same error is raised before any later check.
#pragma once

namespace qx::bind {

// Takes the result of a getter that was called only for the error it raises, and discards it.
template <class T>
void probe(const T& /*read_for_its_error*/) {}

}  // namespace qx::bind
