// The catalogue of ready-made scripts, registered in the order the
// dashboard shows them (categories and scripts within them).
#pragma once

namespace tessaro::automation {

class ScriptEngine;

// All 37 entries, through ScriptEngine::_aggiungi.
void _register_all(ScriptEngine& engine);

}  // namespace tessaro::automation
