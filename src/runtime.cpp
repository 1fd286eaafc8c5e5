// What the C++ runtime would throw ends the run instead. The tool is built
// without exceptions, and the library's own throwing paths would bring in the
// unwinder, whose thread-local state needs the dynamic loader's library: with
// these, the binary needs only the C library. Each is a failure nothing can
// go on from: memory ran out, a size past what memory can hold, or a library
// call used against its contract.

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void out_of_memory()
{
	fputs("sniffwatch: Cannot allocate memory\n", stderr);
	exit(1);
}

// A library call used against its contract: a bug of the tool's, which
// nothing can go on from.
[[noreturn]] void internal_error()
{
	fputs("sniffwatch: internal error\n", stderr);
	abort();
}

void *allocate(std::size_t size)
{
	void *memory = malloc(size ? size : 1);
	if (memory == nullptr)
		out_of_memory();
	return memory;
}

} // namespace

void *operator new(std::size_t size)
{
	return allocate(size);
}

void *operator new[](std::size_t size)
{
	return allocate(size);
}

// The sorts that can do without a buffer ask for one this way.
void *operator new(std::size_t size, const std::nothrow_t & /*tag*/) noexcept
{
	return malloc(size ? size : 1);
}

void operator delete(void *memory, const std::nothrow_t & /*tag*/) noexcept
{
	free(memory);
}

void operator delete(void *memory) noexcept
{
	free(memory);
}

void operator delete[](void *memory) noexcept
{
	free(memory);
}

void operator delete(void *memory, std::size_t /*size*/) noexcept
{
	free(memory);
}

void operator delete[](void *memory, std::size_t /*size*/) noexcept
{
	free(memory);
}

// The library's own names for these failures, which its headers call: all
// of those in the library's members that hold nothing else (functexcept.o,
// and functional.o's one), so that a call that throws another way never pulls
// that member in beside these, which the link would refuse as a second
// definition (tests/runtime-internals checks the list against the library).
// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl50-cpp)
namespace std {

void __throw_bad_alloc()
{
	out_of_memory();
}

void __throw_bad_array_new_length()
{
	out_of_memory();
}

void __throw_length_error(const char * /*what*/)
{
	out_of_memory();
}

void __throw_bad_exception()
{
	internal_error();
}

void __throw_bad_cast()
{
	internal_error();
}

void __throw_bad_typeid()
{
	internal_error();
}

void __throw_logic_error(const char * /*what*/)
{
	internal_error();
}

void __throw_domain_error(const char * /*what*/)
{
	internal_error();
}

void __throw_invalid_argument(const char * /*what*/)
{
	internal_error();
}

void __throw_out_of_range(const char * /*what*/)
{
	internal_error();
}

void __throw_out_of_range_fmt(const char * /*format*/, ...)
{
	internal_error();
}

void __throw_runtime_error(const char * /*what*/)
{
	internal_error();
}

void __throw_range_error(const char * /*what*/)
{
	internal_error();
}

void __throw_overflow_error(const char * /*what*/)
{
	internal_error();
}

void __throw_underflow_error(const char * /*what*/)
{
	internal_error();
}

void __throw_bad_function_call()
{
	internal_error();
}

} // namespace std
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl50-cpp)
