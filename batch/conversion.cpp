#include "run_state.h"

// The conversion itself, on a worker (or the run's thread): its lines held for its turn.
void convert_visit(file_visit& visit) {
    pm_set_report_subject(visit.subject);
    std::vector<pm_held_line>* held = pm_hold_report_lines(&visit.lines);
    try {
        convert_ileaf(*input_of(visit, visit.report.get()), visit.file.out, visit.conversion);
    } catch (...) {
        visit.failure = std::current_exception();
    }
    pm_hold_report_lines(held);
    pm_set_report_subject("");
}
