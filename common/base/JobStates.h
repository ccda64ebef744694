// CIM JobState values the job store and the firmware-update engine use.
#ifndef CORVEX_JOB_STATES_H
#define CORVEX_JOB_STATES_H

namespace corvex {

constexpr int kJobRunning = 4;
constexpr int kJobCompleted = 7;
constexpr int kJobTerminated = 8;
constexpr int kJobException = 10;

}  // namespace corvex

#endif
