/* The floor a launch is measured against: a dynamically linked C program
   that does nothing but start and end, as a self-rejecting worker almost does. */
int main(void) { return 0; }
