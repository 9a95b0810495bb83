// The agent takes no arguments; everything comes from VELKA.INI.
#include "agent/agent.h"

int main(int argc, char **argv)
{
    agent_main(argc, argv);
}
