#ifndef SNIFFWATCH_GROWABLE_H
#define SNIFFWATCH_GROWABLE_H

// Room for one more item in a malloc'd array, doubling it when full, so that
// filling it costs time linear in its length. False, with errno ENOMEM, when
// memory runs out; the array is then as it was.

#include <cstddef>
#include <cstdio>
#include <cstdlib>

template <class Item> bool make_room(Item *&items, size_t count, size_t &capacity)
{
	if (count < capacity)
		return true;
	size_t bigger = capacity ? 2 * capacity : 8;
	void *grown = realloc(items, bigger * sizeof(Item));
	if (grown == nullptr)
		return false;
	items = static_cast<Item *>(grown);
	capacity = bigger;
	return true;
}

// The same where nothing can go on without it: "sniffwatch: Cannot allocate
// memory" and status 1.
template <class Item> void make_room_or_exit(Item *&items, size_t count, size_t &capacity)
{
	if (!make_room(items, count, capacity)) {
		perror("sniffwatch");
		exit(1);
	}
}

#endif
