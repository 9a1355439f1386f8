/* Examples as the public headers write them, for the check that extracts
 * and builds them (scripts/check_header_examples.sh). The first builds; the
 * second uses a record it never declares and must fail; the indented lines
 * of the list below are no example.
 *
 *  1. A list item whose second line
 *     is indented as far as an example's lines.
 *
 * Example: a program that builds.
 *
 *     #include <svapi/SVApiC.h>
 *
 *     int main(void) {
 *         SVCDeviceGeometry geometry = {0.0, 0.0};
 *         return svSetActiveScreen(NULL, geometry) == SVC_SET_SCREEN_SUCCESS ? 0 : 1;
 *     }
 *
 * Example: a program that uses a record it never declares.
 *
 *     #include <svapi/SVApiC.h>
 *
 *     int main(void) {
 *         return svSetActiveScreen(NULL, geometry) == SVC_SET_SCREEN_SUCCESS ? 0 : 1;
 *     }
 */
