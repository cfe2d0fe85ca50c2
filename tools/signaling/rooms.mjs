// Rooms of the signaling service: each access code names a room whose members are open sockets
// with a role ("host" or "controller"). A room exists while it has members; several members of
// one role may share a room (a reconnecting page may briefly overlap its old socket).

export class Rooms {
  // code -> Set of members {id, ws, room, role}
  #rooms = new Map();
  #nextId = 1;

  join(ws, room, role) {
    const member = { id: this.#nextId++, ws, room, role };
    let set = this.#rooms.get(room);
    if (!set) this.#rooms.set(room, (set = new Set()));
    set.add(member);
    return member;
  }

  leave(member) {
    const set = this.#rooms.get(member.room);
    if (!set) return;
    set.delete(member);
    if (set.size === 0) this.#rooms.delete(member.room);
  }

  // The members of the room other than `member`.
  others(member) {
    return [...(this.#rooms.get(member.room) ?? [])].filter((m) => m !== member);
  }

  counts(room) {
    const members = [...(this.#rooms.get(room) ?? [])];
    return {
      hosts: members.filter((m) => m.role === 'host').length,
      controllers: members.filter((m) => m.role === 'controller').length,
    };
  }

  has(room) {
    return this.#rooms.has(room);
  }

  all() {
    return [...this.#rooms.values()].flatMap((set) => [...set]);
  }

  describe() {
    return Object.fromEntries([...this.#rooms].map(([room, set]) => [
      room, [...set].map((m) => ({ socket: m.id, role: m.role })),
    ]));
  }
}
