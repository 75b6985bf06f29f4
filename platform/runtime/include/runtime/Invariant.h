// Consistency checks that document what must hold (a record's signature, a
// link's list membership) without changing what the code does: the
// expression is type-checked, so it keeps up with renamed fields, but never
// evaluated, so a broken invariant reports nothing and a bad pointer is not
// dereferenced by the check. Tests evaluate the same predicates directly.
#pragma once

#define RUNTIME_INVARIANT(Expression) ((void)sizeof(static_cast<bool>(Expression)))
