// Keeps the daemon library non-empty until its first files land.
namespace daemon_pkg {
int placeholder = 0;
}
