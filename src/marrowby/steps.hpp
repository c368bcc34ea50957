// The module body of the utility module, in its order. Each step is defined in the file of its
// concern and called once by the exec step (module.cpp).
#pragma once
#include "pyrt/pyrt.hpp"

namespace marrowby {
void add_functions(pyrt::Module& m);      // the 14 module functions (functions.cpp)
void add_value_classes(pyrt::Module& m);  // DeviceStatus .. DeviceContent (values.cpp)
void add_timer_event(pyrt::Module& m);    // _Event, not bound in the module (event.cpp)
void add_repeat_timer(pyrt::Module& m);   // RepeatTimer (timer.cpp)
void add_stream_table(pyrt::Module& m);   // ProcessDataStreamTable (streamtable.cpp)
void add_statistics(pyrt::Module& m);     // Stat .. DevStatistics (stats.cpp)
void add_registry(pyrt::Module& m);       // CommonDriverManager (registry.cpp)
void add_logger(pyrt::Module& m);         // Logger, ErrorHandler (logger.cpp)
void add_exceptions(pyrt::Module& m);     // DeruvozaException and its tree (exceptions.cpp)
}  // namespace marrowby
