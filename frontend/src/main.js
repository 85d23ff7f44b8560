import './styles.css';
import { startFrontEnd } from './frame.js';

startFrontEnd();
