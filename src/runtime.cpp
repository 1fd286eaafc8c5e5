// What the C++ runtime would throw ends the run instead. The tool is built
// without exceptions, and the library's own throwing paths would bring in the
// unwinder, whose thread-local state needs the dynamic loader's library: with
// these, the binary needs only the C library. Each is a failure nothing can
// go on from: memory ran out, or a size past what memory can hold.

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void out_of_memory()
{
	fputs("sniffwatch: Cannot allocate memory\n", stderr);
	exit(1);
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

// The library's own names for these failures, which its headers call.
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

void __throw_logic_error(const char * /*what*/)
{
	abort();
}

void __throw_out_of_range_fmt(const char * /*format*/, ...)
{
	abort();
}
} // namespace std
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,cert-dcl50-cpp)
