// Keeps the daemon library non-empty until its first files land.
namespace corund::daemon {
int placeholder = 0;
}
