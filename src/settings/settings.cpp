// The six settings that the settings endpoints read and change.
